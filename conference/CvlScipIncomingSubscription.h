#pragma once
// A peer's subscription to an event package of this side: made by the stack
// for a subscribe that opens a dialog, offered to the stack's subscription
// handler, ended by an unsubscribe or by the application.

struct CvlRemoteEntity;
struct CvlScipCommand;
struct CvlScipDialog;
struct CvlScipSignalingStack;
struct CvlSignalingIncomingSubscription;

// The stack's kind for a subscribe without a remote number: in the table,
// with one reference for the caller; NULL on failure.
CvlScipDialog* CvlScipIncomingSubscriptionCreate(CvlScipSignalingStack* stack, CvlRemoteEntity* remote,
                                                 const CvlScipCommand* command, void* user);
// The application's face of a dialog made by it.
CvlSignalingIncomingSubscription* CvlScipIncomingSubscriptionOf(CvlScipDialog* head);
