// An independent statement of the check's rule in terms of byte positions,
// for comparing against the library on arbitrary input.
#ifndef RAVLO_TESTS_CHECK_MODEL_H
#define RAVLO_TESTS_CHECK_MODEL_H

#include <cstddef>
#include <cstdint>

// The result the check must give for a file holding exactly these bytes.
int ModelCheck(const uint8_t *data, size_t size);

// What a code scanner returns: the least k in [from, end) where
// bytes[k - 3 .. k] hold code, most significant byte first; end if none.
int32_t ModelCodeEnd(const uint8_t *bytes, int32_t from, int32_t end, uint32_t code);

#endif
