#pragma once
// CVEKAroDetails: the controller connection-details record, the one local
// record holding what the agent needs to log in to its controller (user name
// and encrypted password, or client certificate and key) and the pass phrase
// of its AES key file. Kept in /opt/vek/vital/CVEKAroDetails.json.
//
// The secret members (passphrase, password, privatekeypassword) hold only what
// the credential store produced and never go to a log or the console.
#include "hintent/chintent.h"

class CVEKAroDetails : public CHIntentInheritor
{
    HINTENT_CLASS(CVEKAroDetails)

public:
    CVEKAroDetails();
    CVEKAroDetails(const CVEKAroDetails &other);
};
