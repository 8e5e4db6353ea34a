// Drawing the dialog model in the browser (placeholder).
#include <gtest/gtest.h>
