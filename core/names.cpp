// placeholder: being written
#include "core/names.h"
