/*
 * Gives the intermediate CA certificate list its own lazily created process-wide instance, reusing
 * the console certificate model's three-column layout and its row counting unchanged.
 */
#include "consoleintermediatecacertificatesmodel.h"

#include <QGlobalStatic>

Q_GLOBAL_STATIC(consoleIntermediateCaCertificatesModel, theIntermediateCaInstance)

consoleIntermediateCaCertificatesModel::consoleIntermediateCaCertificatesModel(QObject* parent)
    : consoleCertificatesModel(parent)
{
}

consoleIntermediateCaCertificatesModel::~consoleIntermediateCaCertificatesModel() = default;

consoleIntermediateCaCertificatesModel* consoleIntermediateCaCertificatesModel::globalInstance()
{
    if (theIntermediateCaInstance.isDestroyed())
        return nullptr;
    return theIntermediateCaInstance();
}
