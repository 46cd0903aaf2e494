/*
 * Serves the console's CRL list as a two-column table model with its own lazily created
 * process-wide instance. The row count follows the inherited CRL rows and the headers name the
 * columns, but every cell returns an empty variant, so only code that reads the rows directly gets
 * anything from it.
 */
#include "consolecertificaterevocationlistsmodel.h"

#include <QGlobalStatic>

Q_GLOBAL_STATIC(consoleCertificateRevocationListsModel, theCrlInstance)

consoleCertificateRevocationListsModel::consoleCertificateRevocationListsModel(QObject* parent)
    : certificateRevocationListsModel(parent)
{
}

consoleCertificateRevocationListsModel::~consoleCertificateRevocationListsModel() = default;

consoleCertificateRevocationListsModel* consoleCertificateRevocationListsModel::globalInstance()
{
    // After the exit-time destructor has run, the guard reports the instance as destroyed, so a
    // caller late in shutdown gets null instead of a re-created object.
    if (theCrlInstance.isDestroyed())
        return nullptr;
    return theCrlInstance();
}

int consoleCertificateRevocationListsModel::rowCount(const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    return int(mCrlRows.size());
}

int consoleCertificateRevocationListsModel::columnCount(const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    return 2;
}

QVariant consoleCertificateRevocationListsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case 0:
        return tr("Issued By");
    case 1:
        return tr("Status");
    default:
        return QVariant();
    }
}

QVariant consoleCertificateRevocationListsModel::data(const QModelIndex& index, int role) const
{
    Q_UNUSED(index);
    Q_UNUSED(role);
    return QVariant();
}
