// The platform's fixed-pitch font family (see system_fonts.h).
#include "system_fonts.h"

#include <QFontDatabase>
#include <QFontInfo>

QString SystemFonts::fixedFamily() const
{
    // QFontInfo resolves fontconfig's generic alias to the family that will
    // actually draw, so what the Theme shows is what a person sees.
    return QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family();
}
