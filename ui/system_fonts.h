// The platform's fixed-pitch font family, for the Theme's monospace token:
// QML has no way to ask for it, and naming a Linux font would be a guess.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class SystemFonts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString fixedFamily READ fixedFamily CONSTANT)

public:
    using QObject::QObject;
    QString fixedFamily() const;
};
