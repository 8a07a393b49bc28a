// placeholder: being written
#include "core/store.h"
