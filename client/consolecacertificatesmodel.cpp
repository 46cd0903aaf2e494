/*
 * Gives the root CA certificate list its own lazily created process-wide instance; in every other
 * respect it is the console certificate model unchanged.
 */
#include "consolecacertificatesmodel.h"

#include <QGlobalStatic>

Q_GLOBAL_STATIC(consoleCaCertificatesModel, theCaInstance)

consoleCaCertificatesModel::consoleCaCertificatesModel(QObject* parent)
    : consoleCertificatesModel(parent)
{
}

consoleCaCertificatesModel::~consoleCaCertificatesModel() = default;

consoleCaCertificatesModel* consoleCaCertificatesModel::globalInstance()
{
    if (theCaInstance.isDestroyed())
        return nullptr;
    return theCaInstance();
}
