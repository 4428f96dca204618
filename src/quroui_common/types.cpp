#include "quroui_common/types.h"
