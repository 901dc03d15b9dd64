// Owned engine strings and the engine's JSON texts, read for the window.
#include "shell/engine_text.h"

#include "engine/kestro.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

QString takeOwned(char* owned) { return QString::fromStdString(kestro::take_string(owned)); }

QByteArray takeOwnedBytes(char* owned) { return QByteArray::fromStdString(kestro::take_string(owned)); }

// The engine writes these characters into its JSON as they are (never as
// escapes), so they can be taken out of the text before it is parsed.
QVariantMap parseObject(const QString& json) {
    const QJsonDocument doc = QJsonDocument::fromJson(withoutBidiControls(json).toUtf8());
    return doc.isObject() ? doc.object().toVariantMap() : QVariantMap{};
}

QVariantList parseArray(const QString& json) {
    const QJsonDocument doc = QJsonDocument::fromJson(withoutBidiControls(json).toUtf8());
    QVariantList out;
    if (!doc.isArray()) return out;
    const QJsonArray array = doc.array();
    out.reserve(array.size());
    for (const QJsonValue& v : array) {
        if (v.isObject()) out.append(v.toObject().toVariantMap());
    }
    return out;
}
