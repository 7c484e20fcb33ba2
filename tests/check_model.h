// An independent statement of the check's rule in terms of byte positions,
// for comparing against the library on arbitrary input.
#ifndef RAVLO_TESTS_CHECK_MODEL_H
#define RAVLO_TESTS_CHECK_MODEL_H

#include <cstddef>
#include <cstdint>

// The result the check must give for a file holding exactly these bytes.
int ModelCheck(const uint8_t *data, size_t size);

#endif
