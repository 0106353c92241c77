/* A small RFB server on libvncserver for the reflector's host-side tests:
 * serves HostTestPicture in the encoding named on the command line (raw,
 * hextile or tight; whatever the client prefers otherwise), on 127.0.0.1 at
 * the first free port from 5900 on, which it prints as "PORT=<n>". Every
 * pointer event it receives is printed as "POINTER <mask> <x> <y>".
 *
 * Usage: host_test_server <raw|hextile|tight> <width> <height> */
#include <arpa/inet.h>
#include <rfb/rfb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "HostTestPicture.h"

static int g_forced = -1;

static void OnDisplay(rfbClientPtr cl) {
  if (g_forced >= 0) cl->preferredEncoding = g_forced;
}

static void OnPointer(int mask, int x, int y, rfbClientPtr cl) {
  printf("POINTER %d %d %d\n", mask, x, y);
  fflush(stdout);
  rfbDefaultPtrAddEvent(mask, x, y, cl);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s raw|hextile|tight width height\n", argv[0]);
    return 2;
  }
  if (strcmp(argv[1], "raw") == 0)
    g_forced = rfbEncodingRaw;
  else if (strcmp(argv[1], "hextile") == 0)
    g_forced = rfbEncodingHextile;
  else if (strcmp(argv[1], "tight") == 0)
    g_forced = rfbEncodingTight;
  const int width = atoi(argv[2]);
  const int height = atoi(argv[3]);
  if (width <= 0 || height <= 0) return 2;
  rfbLogEnable(0);
  int noArgs = 0;
  rfbScreenInfoPtr screen = rfbGetScreen(&noArgs, NULL, width, height, 8, 3, 4);
  if (!screen) return 1;
  unsigned char* fb = malloc((size_t)width * height * 4);
  if (!fb) return 1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char* p = fb + ((size_t)y * width + x) * 4;
      HostTestPicture(x, y, width, p);
      p[3] = 0;
    }
  screen->frameBuffer = (char*)fb;
  screen->desktopName = "host test server";
  screen->alwaysShared = TRUE;
  screen->autoPort = TRUE;
  screen->ipv6port = 0;
  screen->listen6Interface = NULL;
  screen->listenInterface = htonl(INADDR_LOOPBACK);
  screen->displayHook = OnDisplay;
  screen->ptrAddEvent = OnPointer;
  rfbInitServer(screen);
  if (screen->listenSock < 0) return 1;
  printf("PORT=%d\n", screen->port);
  fflush(stdout);
  rfbRunEventLoop(screen, 10000, FALSE);
  return 0;
}
