// Stand-in for the memory-card files until they land: no slot ever holds a card.
#include "rt/hw/card.h"

#include "rt/hw/hw.h"

namespace rt {

namespace {

MemCard s_cards[2];

}  // namespace

MemCard& cardSlot(int slot) { return s_cards[slot & 1]; }

void cardInit() {}

void cardFlush(MemCard&) {}

void cardFlushNow() {
    for (MemCard& c : s_cards) {
        if (c.present) cardFlush(c);
    }
}

}  // namespace rt
