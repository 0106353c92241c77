#pragma once
// Random bytes from the kernel's generator (getrandom): fit for tags, keys
// and salts. Any thread.
#include <cstddef>

// False only when the kernel gives none.
bool CvlRandomBytes(void* buffer, size_t count);
