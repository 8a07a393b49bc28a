// placeholder: being written
#include "core/notify.h"
