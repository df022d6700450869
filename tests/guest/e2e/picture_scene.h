/* The scene of the picture programs, in EFB pixels: a clear colour, a triangle with a colour at each corner and a
   triangle textured with an 8 x 8 RGB565 texture of four 4 x 4 quadrants. Read by the guest programs that draw it
   (tests/guest/e2e/picture.c) and by the on-screen test's own model of what it must look like. Plain C. */
#pragma once

#define PIC_EFB_WIDTH 640
#define PIC_EFB_HEIGHT 480

/* Red, green, blue, alpha; the display copy clears the EFB to it for the next frame. */
static const unsigned char kPicClear[4] = {0x20, 0x40, 0x60, 0xFF};

/* x, y of each corner and its colour (red, green, blue, alpha). */
static const float kPicColouredXy[3][2] = {{40.0f, 420.0f}, {180.0f, 60.0f}, {320.0f, 420.0f}};
static const unsigned char kPicColouredRgba[3][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};

/* x, y and s, t of each corner. */
static const float kPicTexturedXy[3][2] = {{360.0f, 60.0f}, {620.0f, 60.0f}, {360.0f, 420.0f}};
static const float kPicTexturedSt[3][2] = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}};

/* RGB565 colours of the texture's quadrants: top left, top right, bottom left, bottom right. Each channel is either
   all ones or all zeros, so its 8-bit value is exact whatever the expansion. */
#define PIC_TEX_SIZE 8
static const unsigned short kPicTexQuadrants[4] = {0x07FF /* cyan */, 0xF81F /* magenta */, 0xFFE0 /* yellow */,
                                                   0xFFFF /* white */};
