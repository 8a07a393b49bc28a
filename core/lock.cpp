// placeholder: being written
#include "core/lock.h"
