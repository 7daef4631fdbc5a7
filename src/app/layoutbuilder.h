#pragma once

class TGame;

// Builds the window from its layout: its own look, its client area as a fixed table that a
// smaller window scrolls, and in the table every component of gameLayout(), kept in the
// window's fields, chained in tab order and described for assistive technology. The first tab
// stop of the focus walk takes the focus when the window is first activated.
void buildGameWindow(TGame &game);
