#pragma once

#include <QObject>

class KestroBridge : public QObject {
    Q_OBJECT
public:
    explicit KestroBridge(QObject* parent = nullptr);
    ~KestroBridge() override;
};
