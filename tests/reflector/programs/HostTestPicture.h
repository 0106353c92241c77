/* The picture the test RFB server serves, shared by the server program (C)
 * and the tests that compare with it (C++): red, green and blue of a pixel.
 * The left half is smooth (photo-like), the right half a few flat colours
 * with thin lines (text-like). */
#ifndef NORV_HOST_TEST_PICTURE_H
#define NORV_HOST_TEST_PICTURE_H

static inline void HostTestPicture(int x, int y, int width, unsigned char rgb[3]) {
  if (x < width / 2) {
    rgb[0] = (unsigned char)(60 + (x * 140) / (width / 2));
    rgb[1] = (unsigned char)(30 + ((x + 2 * y) % 400) / 2);
    rgb[2] = (unsigned char)(220 - (y % 180));
  } else if (y % 12 == 5 || (x % 40) == 7) {
    rgb[0] = 16;
    rgb[1] = 32;
    rgb[2] = 160;
  } else {
    rgb[0] = rgb[1] = rgb[2] = (unsigned char)((x / 64) % 2 ? 240 : 200);
  }
}

#endif
