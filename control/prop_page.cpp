/*
 * Builds the page from its dialog resource and module string; its data exchange transfers nothing.
 */
#include "control/prop_page.h"

#include "control/resources.h"

namespace qv {

CQuorvelPropPage::CQuorvelPropPage()
    : COlePropertyPage(IDD_PROPPAGE_QUORVEL, LoadModuleString(IDS_QUORVEL_PPG_CAPTION)) {}

void CQuorvelPropPage::DoDataExchange(CDataExchange* dx) {
    DDP_PostProcessing(dx);
}

}  // namespace qv
