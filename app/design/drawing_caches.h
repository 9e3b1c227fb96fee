#pragma once

namespace velta {

// Lets go of what drawing the pages left cached in Qt and in Velta: the symbol pixmaps
// (those still shown stay with whoever shows them), the font engines with their glyphs
// and shaping tables, and the parsed icon themes. The next paint loads what it needs
// again and draws the same. For a while after the island has closed, on the main thread.
void forgetDrawingCaches();

} // namespace velta
