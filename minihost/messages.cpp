#include "minihost/runtime.h"
