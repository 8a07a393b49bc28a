// placeholder: being written
#include "core/escape.h"
