// One screenful of text: a line per row, clipped to the width, each with one style.
// The views draw into it; the terminal shows it (and the tests read it).
#pragma once

#include <string>
#include <vector>

namespace mdtop {

enum class Style { Normal, Title, Header, Selected, Good, Warning, Alert, Bid, Ask, Footer };

class Canvas {
public:
    Canvas(int width, int height)
        : m_width(width < 0 ? 0 : width),
          m_height(height < 0 ? 0 : height),
          m_lines(static_cast<size_t>(m_height)),
          m_styles(static_cast<size_t>(m_height), Style::Normal) {}

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    // Sets row `row` (ignored outside the screen) to `text` cut to the width.
    void Put(int row, const std::string& text, Style style = Style::Normal) {
        if (row < 0 || row >= m_height) return;
        m_lines[static_cast<size_t>(row)] = text.substr(0, static_cast<size_t>(m_width));
        m_styles[static_cast<size_t>(row)] = style;
    }
    const std::string& Line(int row) const { return m_lines[static_cast<size_t>(row)]; }
    Style StyleOf(int row) const { return m_styles[static_cast<size_t>(row)]; }
    // Every line, each ended by a newline.
    std::string Text() const {
        std::string out;
        for (const std::string& line : m_lines) out += line + "\n";
        return out;
    }

private:
    int m_width;
    int m_height;
    std::vector<std::string> m_lines;
    std::vector<Style> m_styles;
};

}  // namespace mdtop
