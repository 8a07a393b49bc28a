// placeholder: being written
#include "core/config.h"
