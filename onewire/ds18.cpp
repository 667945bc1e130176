#include "onewire/onewire.h"
