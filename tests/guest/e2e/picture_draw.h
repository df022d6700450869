/* The picture programs' scene as a game's GX library would send it (tests/guest/e2e/picture_scene.h): the video
   interface shown a frame buffer, the FIFO linked, then per frame the whole state, the two triangles, the display
   copy that clears the EFB for the next frame, and a draw-done wait. */
#pragma once

/* Points the video interface at the frame buffer, links the FIFO and builds the texture. */
void pictureSetUp(void);

/* Everything a frame relies on (a frame's first commands), and the display copy that ends it, for programs that
   draw scenes of their own. */
void pictureState(void);
void pictureCopy(void);

/* One frame; with PIC_SCENE 0 only its state and its display copy. */
void pictureFrame(void);

/* One frame with these BP loads (register in the top byte) after its state and before its triangles. */
void pictureFrameWith(const unsigned* bp, unsigned n);

/* A frame at each of this many retraces, as a game's main loop draws: whoever looks sees the scene even when the
   graphics layer skipped the draws of the first frames while their pipelines were built. */
void pictureShow(unsigned retraces);
