#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QMutex>

class tunnel;

// Process-wide registry of the live tunnel objects. Tunnels enter it when they are built and
// leave it when they are destroyed; the registry never owns them.
class tunnelsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit tunnelsModel(QObject* parent = nullptr);
    ~tunnelsModel() override;

    // Null once the process-wide instance has been destroyed at exit.
    static tunnelsModel* globalInstance();

    void registerTunnel(tunnel* aTunnel);
    void deregisterTunnel(tunnel* aTunnel);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

public slots:
    void onUpdatedTunnels();

private:
    QList<tunnel*> mTunnels;
    // Held for a whole registration or deregistration, row notifications included.
    QMutex mRegistrationMutex;
    // Held only while mTunnels itself is read or changed, so receivers of the row
    // notifications may call rowCount() without blocking.
    mutable QMutex mTunnelsMutex;
};
