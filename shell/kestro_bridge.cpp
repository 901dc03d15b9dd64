#include "shell/kestro_bridge.h"

KestroBridge::KestroBridge(QObject* parent) : QObject(parent) {}

KestroBridge::~KestroBridge() = default;
