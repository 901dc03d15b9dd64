// The one way a URL handed over by a picker, a drop or the clipboard becomes a local path.
#pragma once

#include <QString>
#include <QUrl>
#include <QVariant>

// A local-file URL's path, its percent escapes decoded; any other value
// (a path already) as its text, unchanged. A drive path's URL
// ("file:///D:/…") gives "D:/…" on every system, so that the drive rules
// see the drive wherever the URL is read (off Windows, Qt keeps the root
// slash: "/D:/…"). The window's documents, the bridge and the library
// client all hand their URLs through here.
inline QString toLocalPath(const QVariant& value) {
    const QString text = value.toString();
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isLocalFile()) return text;
    QString path = url.toLocalFile();
    const auto isDriveLetter = [](QChar c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
    };
    if (path.size() >= 3 && path.at(0) == u'/' && isDriveLetter(path.at(1)) && path.at(2) == u':') path.remove(0, 1);
    return path;
}
