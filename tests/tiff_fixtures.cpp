#include "tiff_fixtures.h"
