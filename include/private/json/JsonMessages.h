#pragma once

// Every JSON message exchanged with the authentication server and sent on the
// control channel.
#include "json/JsonAuthenticationRequest.h"
#include "json/JsonAuthenticationResponse.h"
#include "json/JsonConfigurationRequest.h"
#include "json/JsonEncryptedMessage.h"
#include "json/JsonEndpointsRequest.h"
#include "json/JsonEndpointsResponse.h"
#include "json/JsonHeartbeat.h"
#include "json/JsonKeyExchangeComplete.h"
#include "json/JsonLoginRequest.h"
#include "json/JsonLogoutRequest.h"
#include "json/JsonMessage.h"
#include "json/JsonPublicKeyMessage.h"
#include "json/JsonSnapshotRequest.h"
#include "json/JsonSubscribeRequest.h"
#include "json/JsonTimeRecoveryRequest.h"
