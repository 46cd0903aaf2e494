/*
 * Keeps a thread-safe list of tunnel pointers and exposes it as a three-column Qt table model.
 * Registration and deregistration change the list between the matching begin and end row
 * notifications. A registration mutex makes each whole change one step. A separate list mutex
 * guards only the reads and writes of the list itself.
 */
#include "tunnelsmodel.h"

#include <QGlobalStatic>
#include <QMutexLocker>

// The instance is built on the first call to globalInstance().
Q_GLOBAL_STATIC(tunnelsModel, theInstance)

tunnelsModel::tunnelsModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

tunnelsModel::~tunnelsModel() = default;

tunnelsModel* tunnelsModel::globalInstance()
{
    if (theInstance.isDestroyed())
        return nullptr;
    return theInstance();
}

void tunnelsModel::registerTunnel(tunnel* aTunnel)
{
    // Holding this across the whole call keeps n, or i, valid until the list is changed, even when
    // another thread registers at the same time.
    QMutexLocker registration(&mRegistrationMutex);
    int n;
    {
        QMutexLocker list(&mTunnelsMutex);
        n = mTunnels.size();
    }
    beginInsertRows(QModelIndex(), n, n);
    {
        QMutexLocker list(&mTunnelsMutex);
        mTunnels.append(aTunnel);
    }
    endInsertRows();
}

void tunnelsModel::deregisterTunnel(tunnel* aTunnel)
{
    QMutexLocker registration(&mRegistrationMutex);
    qsizetype i;
    {
        QMutexLocker list(&mTunnelsMutex);
        i = mTunnels.indexOf(aTunnel);
    }
    // A tunnel that is not in the list is ignored and no signals are sent. If a pointer was
    // registered twice, only its first row is removed.
    if (i < 0)
        return;
    beginRemoveRows(QModelIndex(), int(i), int(i));
    {
        QMutexLocker list(&mTunnelsMutex);
        mTunnels.removeAt(i);
    }
    endRemoveRows();
}

int tunnelsModel::rowCount(const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    QMutexLocker list(&mTunnelsMutex);
    return int(mTunnels.size());
}

int tunnelsModel::columnCount(const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    // Must match the three sections that headerData names.
    return 3;
}

QVariant tunnelsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case 0:
        return tr("Name");
    case 1:
        return tr("Local Port");
    case 2:
        return tr("URI");
    default:
        return QVariant();
    }
}

QVariant tunnelsModel::data(const QModelIndex& index, int role) const
{
    Q_UNUSED(index);
    Q_UNUSED(role);
    return QVariant();
}

void tunnelsModel::onUpdatedTunnels()
{
}
