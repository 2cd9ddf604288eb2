// The shared library's own translation unit. Every export lives in the abi layer's static library,
// which is linked in whole; this file only anchors the target.
#include "corvane/corvane.h"
