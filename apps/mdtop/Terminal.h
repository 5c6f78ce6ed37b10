// The ncurses screen: shows a canvas, reads keys, follows resizes; colours unless NO_COLOR
// is set (the views never rely on colour alone).
#pragma once

#include "Canvas.h"

struct screen;

namespace mdtop {

class Terminal {
public:
    Terminal() = default;
    ~Terminal() { Close(); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool Open();
    void Close();
    int Width() const;
    int Height() const;
    void Draw(const Canvas& canvas);
    // The next key (a Key or a character), or kKeyNone after `timeoutMs`.
    int ReadKey(int timeoutMs);

private:
    struct screen* m_screen = nullptr;
    bool m_open = false;
    bool m_colour = false;
};

// Whether NO_COLOR asks for no colour (set to anything but the empty string).
bool NoColorRequested();

}  // namespace mdtop
