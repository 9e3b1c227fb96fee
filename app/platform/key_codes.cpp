/*
 * Translates between stored key codes, X11 keysyms, Qt keys and label names through one constant
 * table that both lookups scan from the top. Nothing is built at run time and nothing changes, so
 * the lookups need no setup or locking.
 */
#include "platform/key_codes.h"

#include <Qt>

#include <X11/keysym.h>

#include <array>

namespace velta::KeyCodes {

namespace {

// Each key code and each Qt key stands in one row only; a second row with the same value would
// never be found, as the scans stop at the first match. Codes follow key positions, not the
// alphabet or digits: 5 is 23 but 6 is 22. Letters carry the lower-case keysym, the one without
// Shift.
constexpr KeyCodeEntry kTable[] = {
    {49, XK_space, Qt::Key_Space, u"Espacio"},
    {36, XK_Return, Qt::Key_Return, u"⏎"},
    {48, XK_Tab, Qt::Key_Tab, u"⇥"},
    {53, XK_Escape, Qt::Key_Escape, u"⎋"},
    {51, XK_BackSpace, Qt::Key_Backspace, u"⌫"},
    {123, XK_Left, Qt::Key_Left, u"←"},
    {124, XK_Right, Qt::Key_Right, u"→"},
    {126, XK_Up, Qt::Key_Up, u"↑"},
    {125, XK_Down, Qt::Key_Down, u"↓"},
    {0, XK_a, Qt::Key_A, u"A"},
    {11, XK_b, Qt::Key_B, u"B"},
    {8, XK_c, Qt::Key_C, u"C"},
    {2, XK_d, Qt::Key_D, u"D"},
    {14, XK_e, Qt::Key_E, u"E"},
    {3, XK_f, Qt::Key_F, u"F"},
    {5, XK_g, Qt::Key_G, u"G"},
    {4, XK_h, Qt::Key_H, u"H"},
    {34, XK_i, Qt::Key_I, u"I"},
    {38, XK_j, Qt::Key_J, u"J"},
    {40, XK_k, Qt::Key_K, u"K"},
    {37, XK_l, Qt::Key_L, u"L"},
    {46, XK_m, Qt::Key_M, u"M"},
    {45, XK_n, Qt::Key_N, u"N"},
    {31, XK_o, Qt::Key_O, u"O"},
    {35, XK_p, Qt::Key_P, u"P"},
    {12, XK_q, Qt::Key_Q, u"Q"},
    {15, XK_r, Qt::Key_R, u"R"},
    {1, XK_s, Qt::Key_S, u"S"},
    {17, XK_t, Qt::Key_T, u"T"},
    {32, XK_u, Qt::Key_U, u"U"},
    {9, XK_v, Qt::Key_V, u"V"},
    {13, XK_w, Qt::Key_W, u"W"},
    {7, XK_x, Qt::Key_X, u"X"},
    {16, XK_y, Qt::Key_Y, u"Y"},
    {6, XK_z, Qt::Key_Z, u"Z"},
    {29, XK_0, Qt::Key_0, u"0"},
    {18, XK_1, Qt::Key_1, u"1"},
    {19, XK_2, Qt::Key_2, u"2"},
    {20, XK_3, Qt::Key_3, u"3"},
    {21, XK_4, Qt::Key_4, u"4"},
    {23, XK_5, Qt::Key_5, u"5"},
    {22, XK_6, Qt::Key_6, u"6"},
    {26, XK_7, Qt::Key_7, u"7"},
    {28, XK_8, Qt::Key_8, u"8"},
    {25, XK_9, Qt::Key_9, u"9"},
    {122, XK_F1, Qt::Key_F1, u"F1"},
    {120, XK_F2, Qt::Key_F2, u"F2"},
    {99, XK_F3, Qt::Key_F3, u"F3"},
    {118, XK_F4, Qt::Key_F4, u"F4"},
    // Keys a shortcut may use that have no name of their own in labels.
    {96, XK_F5, Qt::Key_F5, nullptr},
    {97, XK_F6, Qt::Key_F6, nullptr},
    {98, XK_F7, Qt::Key_F7, nullptr},
    {100, XK_F8, Qt::Key_F8, nullptr},
    {101, XK_F9, Qt::Key_F9, nullptr},
    {109, XK_F10, Qt::Key_F10, nullptr},
    {103, XK_F11, Qt::Key_F11, nullptr},
    {111, XK_F12, Qt::Key_F12, nullptr},
    {27, XK_minus, Qt::Key_Minus, nullptr},
    {24, XK_equal, Qt::Key_Equal, nullptr},
    {33, XK_bracketleft, Qt::Key_BracketLeft, nullptr},
    {30, XK_bracketright, Qt::Key_BracketRight, nullptr},
    {42, XK_backslash, Qt::Key_Backslash, nullptr},
    {41, XK_semicolon, Qt::Key_Semicolon, nullptr},
    {39, XK_apostrophe, Qt::Key_Apostrophe, nullptr},
    {43, XK_comma, Qt::Key_Comma, nullptr},
    {47, XK_period, Qt::Key_Period, nullptr},
    {44, XK_slash, Qt::Key_Slash, nullptr},
    {50, XK_grave, Qt::Key_QuoteLeft, nullptr},
    {117, XK_Delete, Qt::Key_Delete, nullptr},
    {115, XK_Home, Qt::Key_Home, nullptr},
    {119, XK_End, Qt::Key_End, nullptr},
    {116, XK_Prior, Qt::Key_PageUp, nullptr},
    {121, XK_Next, Qt::Key_PageDown, nullptr},
};

} // namespace

// The result points into the static table, so it stays valid for the whole run and must not be
// freed.
const KeyCodeEntry *byKeyCode(std::uint32_t keyCode)
{
    for (const KeyCodeEntry &e : kTable)
        if (e.keyCode == keyCode)
            return &e;
    // Null means no row has the code, as with 10. Code 0 is a real key, A, so it can't stand for
    // "no key".
    return nullptr;
}

// Takes a bare key: one combined with modifier bits matches no row. Shift+Tab, which Qt reports as
// Key_Backtab, and the keypad's Key_Enter give null too.
const KeyCodeEntry *byQtKey(int qtKey)
{
    for (const KeyCodeEntry &e : kTable)
        if (e.qtKey == qtKey)
            return &e;
    return nullptr;
}

} // namespace velta::KeyCodes
