// placeholder: being written
#include "core/request.h"
