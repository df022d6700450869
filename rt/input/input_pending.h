// What input calls in areas that have not landed yet; each stand-in's definition is weak, so its owner's replaces
// it as soon as it is linked in.
#pragma once


namespace rt {

// The craft is flying. Stand-in until "Game hooks I" lands.
bool playerFlying();
// Asks the audio commentary to pause or resume (the game hooks act at the next game frame). Stand-in until
// "Game hooks III" lands.
void commentaryToggle();

}  // namespace rt
