// placeholder: being written
#include "core/transport.h"
