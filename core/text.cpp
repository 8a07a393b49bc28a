// placeholder: being written
#include "core/text.h"
