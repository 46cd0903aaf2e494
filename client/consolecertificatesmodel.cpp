/*
 * Serves the console's personal certificate list as a three-column table model with a lazily
 * created process-wide instance; the CA and intermediate CA models derive from it and keep its
 * layout. The row count follows the inherited certificate rows, the horizontal display-role
 * headers name the columns, and every cell returns an empty variant.
 */
#include "consolecertificatesmodel.h"

#include <QCoreApplication>
#include <QGlobalStatic>

Q_GLOBAL_STATIC(consoleCertificatesModel, theCrtInstance)

consoleCertificatesModel::consoleCertificatesModel(QObject* parent)
    : certificatesModel(parent)
{
}

consoleCertificatesModel::~consoleCertificatesModel() = default;

consoleCertificatesModel* consoleCertificatesModel::globalInstance()
{
    // Null once the exit-time destructor has run; callers during shutdown must check for it rather
    // than assume an instance.
    if (theCrtInstance.isDestroyed())
        return nullptr;
    return theCrtInstance();
}

int consoleCertificatesModel::rowCount(const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    return int(mCertificateRows.size());
}

int consoleCertificatesModel::columnCount(const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    return 3;
}

QVariant consoleCertificatesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    // One translation context for all three certificate models.
    switch (section) {
    case 0:
        return QCoreApplication::translate("consoleCertificatesModel", "Issued To");
    case 1:
        return QCoreApplication::translate("consoleCertificatesModel", "Issued By");
    case 2:
        return QCoreApplication::translate("consoleCertificatesModel", "Status");
    default:
        return QVariant();
    }
}

QVariant consoleCertificatesModel::data(const QModelIndex& index, int role) const
{
    Q_UNUSED(index);
    Q_UNUSED(role);
    return QVariant();
}
