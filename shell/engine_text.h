// Texts the engine hands the window: owned strings and the JSON of its events and lists.
// Owned strings are taken and released at once; JSON is read into maps
// whose texts are fit to show.
#pragma once

#include "shell/shown_text.h"

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

// Turns a string returned by the engine into text and releases it at once;
// null gives an empty text.
QString takeOwned(char* owned);
// The same as the UTF-8 bytes the engine wrote, for texts compared or
// parsed as they are.
QByteArray takeOwnedBytes(char* owned);

// A JSON object as a map; anything else (a parse error included) is empty.
// Its texts are meant for showing: they lose their bidirectional controls.
QVariantMap parseObject(const QString& json);
// The objects of a JSON array, other elements skipped; anything else is
// empty. Its texts lose their bidirectional controls too.
QVariantList parseArray(const QString& json);
