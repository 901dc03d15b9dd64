// GuiSuite: what one Qt Quick Test suite of the window hands the shared entry.
// Its objects, which quick_test_main.cpp publishes to the documents by name.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <utility>
#include <vector>

// A suite's bridges, fixtures and peers. The suite is made before the
// application exists (it may set the environment then), started once the
// application exists and stopped after its last case; what it keeps on
// disk (temporary folders) lives until the program ends.
class GuiSuite {
public:
    virtual ~GuiSuite() = default;

    // Makes what the documents reach; what cannot be made ends the program
    // (qFatal), as no case could run.
    virtual void start() = 0;
    // The objects the documents reach by name (context properties).
    virtual std::vector<std::pair<QString, QObject*>> published() const = 0;
    // Releases what start made, in the order the suite needs.
    virtual void stop() = 0;
};

// Each suite defines this once.
std::unique_ptr<GuiSuite> makeGuiSuite();
