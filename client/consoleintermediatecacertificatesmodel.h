#pragma once

#include "consolecertificatesmodel.h"

// The console's list of intermediate CA certificates, filled by the storages thread.
class consoleIntermediateCaCertificatesModel : public consoleCertificatesModel {
    Q_OBJECT
public:
    explicit consoleIntermediateCaCertificatesModel(QObject* parent = nullptr);
    ~consoleIntermediateCaCertificatesModel() override;

    // Null once the process-wide instance has been destroyed at exit.
    static consoleIntermediateCaCertificatesModel* globalInstance();
};
