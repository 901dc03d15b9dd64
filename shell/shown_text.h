// The one rule for texts from outside (a peer, the LAN, the disk, the Hub)
// before the window shows them. Header-only, so that the library client
// (hub/) applies it as well without linking the engine's bridge.
#pragma once

#include <QChar>
#include <QString>

#include <algorithm>

// The explicit bidirectional controls: embeddings and overrides (U+202A to
// U+202E) and isolates (U+2066 to U+2069).
inline bool isBidiControl(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

// `text` without the explicit bidirectional controls: a name is shown in
// the order it is written, and cannot reverse the sentence it stands in
// ("invoice\u202Efdp.exe" would read as "invoiceexe.pdf").
inline QString withoutBidiControls(QString text) {
    // Most texts hold none: look before touching the text.
    if (std::any_of(text.cbegin(), text.cend(), isBidiControl)) text.removeIf(isBidiControl);
    return text;
}
