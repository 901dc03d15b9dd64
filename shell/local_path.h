// The one way a URL handed over by a picker, a drop or the clipboard becomes a local path.
#pragma once

#include <QString>
#include <QUrl>
#include <QVariant>

// A local-file URL's path; any other value as its text, unchanged.
inline QString toLocalPath(const QVariant& value) {
    const QString text = value.toString();
    const QUrl url(text, QUrl::TolerantMode);
    return url.isLocalFile() ? url.toLocalFile() : text;
}
