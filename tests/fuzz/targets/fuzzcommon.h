#pragma once

// Shared set-up of the fuzz targets: one application object for the whole run and a quiet
// message handler (the product logs every rejected input, which would only slow the run).

#include <QCoreApplication>
#include <QtGlobal>

namespace fuzzcommon {

inline void quietMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

inline QCoreApplication* application()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = [] {
        qInstallMessageHandler(&quietMessages);
        return new QCoreApplication(argc, argv);
    }();
    return app;
}

// Runs deferred deletions and whatever the input queued, so nothing accumulates between inputs.
inline void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}
