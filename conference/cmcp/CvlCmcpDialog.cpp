#include "conference/cmcp/CvlCmcpDialog.h"

#include "conference/CvlRemoteEntity.h"

CvlCmcpDialog* CvlCmcpDialogConstruct(CvlCmcpDialog* dialog, uint32_t localId, CvlReferenceCount* refs,
                                      CvlRemoteEntity* remote, CvlCmcpSignalingStack* stack,
                                      const CvlCmcpDialogHandler* handler) {
  dialog->localId = localId;
  dialog->remoteId = 0;
  dialog->refs = refs;
  dialog->remote = remote;
  dialog->stack = stack;
  dialog->handler = handler;
  CvlRemoteEntityAddReference(remote);
  return dialog;
}

void CvlCmcpDialogDestruct(CvlCmcpDialog* dialog) {
  if (dialog->remote) CvlRemoteEntityRemoveReference(dialog->remote);
  dialog->remote = nullptr;
}
