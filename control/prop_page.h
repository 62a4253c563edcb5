// The control's property page, CQuorvelPropPage, on dialog 200 with the caption "General"
// (string 200); it edits no property of the control.
//
// Who calls it: the page's class factory (control/module.cpp) and the control's Properties
// verb, on the user-interface thread.
#pragma once
#include "platform/prop_page.h"

namespace qv {

class CQuorvelPropPage : public COlePropertyPage {
public:
    CQuorvelPropPage();
    void DoDataExchange(CDataExchange* dx) override;
};

}  // namespace qv
