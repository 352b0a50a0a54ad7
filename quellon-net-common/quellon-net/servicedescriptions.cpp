/*
 * Holds the two SCPD documents that SetupServices passes to SetSCPDXML before it sets their state
 * variables. Each variable name used in a SetVariable call there must appear in the matching
 * serviceStateTable here.
 */
#include "quellon-net-common/quellon-net/servicedescriptions.h"

// Each action argument takes its value through relatedStateVariable, so the Source action's
// SystemName and Name both read SourceName. SourceCount and SourceIndex are ui4, which is why they
// are set to the text "0", and Standby is a boolean set to "false". The last four variables are
// sendEvents="no" and are left out of events. The raw string puts the XML declaration first, with
// nothing before it; any leading whitespace would put the declaration somewhere other than the
// start of the document.
const char* const OHProductXML = R"xml(<?xml version="1.0" encoding="utf-8"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
  <specVersion>
    <major>1</major>
    <minor>0</minor>
  </specVersion>
  <actionList>
    <action>
      <name>Manufacturer</name>
      <argumentList>
        <argument>
          <name>Name</name>
          <direction>out</direction>
          <relatedStateVariable>ManufacturerName</relatedStateVariable>
        </argument>
        <argument>
          <name>Info</name>
          <direction>out</direction>
          <relatedStateVariable>ManufacturerInfo</relatedStateVariable>
        </argument>
        <argument>
          <name>Url</name>
          <direction>out</direction>
          <relatedStateVariable>ManufacturerUrl</relatedStateVariable>
        </argument>
        <argument>
          <name>ImageUri</name>
          <direction>out</direction>
          <relatedStateVariable>ManufacturerImageUri</relatedStateVariable>
        </argument>
      </argumentList>
    </action>
    <action>
      <name>Model</name>
      <argumentList>
        <argument>
          <name>Name</name>
          <direction>out</direction>
          <relatedStateVariable>ModelName</relatedStateVariable>
        </argument>
        <argument>
          <name>Info</name>
          <direction>out</direction>
          <relatedStateVariable>ModelInfo</relatedStateVariable>
        </argument>
        <argument>
          <name>Url</name>
          <direction>out</direction>
          <relatedStateVariable>ModelUrl</relatedStateVariable>
        </argument>
        <argument>
          <name>ImageUri</name>
          <direction>out</direction>
          <relatedStateVariable>ModelImageUri</relatedStateVariable>
        </argument>
      </argumentList>
    </action>
    <action>
      <name>Product</name>
      <argumentList>
        <argument>
          <name>Room</name>
          <direction>out</direction>
          <relatedStateVariable>ProductRoom</relatedStateVariable>
        </argument>
        <argument>
          <name>Name</name>
          <direction>out</direction>
          <relatedStateVariable>ProductName</relatedStateVariable>
        </argument>
        <argument>
          <name>Info</name>
          <direction>out</direction>
          <relatedStateVariable>ProductInfo</relatedStateVariable>
        </argument>
        <argument>
          <name>Url</name>
          <direction>out</direction>
          <relatedStateVariable>ProductUrl</relatedStateVariable>
        </argument>
        <argument>
          <name>ImageUri</name>
          <direction>out</direction>
          <relatedStateVariable>ProductImageUri</relatedStateVariable>
        </argument>
      </argumentList>
    </action>
    <action>
      <name>Standby</name>
      <argumentList>
        <argument>
          <name>Value</name>
          <direction>out</direction>
          <relatedStateVariable>Standby</relatedStateVariable>
        </argument>
      </argumentList>
    </action>
    <action>
      <name>SetStandby</name>
      <argumentList>
        <argument>
          <name>Value</name>
          <direction>in</direction>
          <relatedStateVariable>Standby</relatedStateVariable>
        </argument>
      </argumentList>
    </action>
    <action>
      <name>SourceCount</name>
      <argumentList>
        <argument>
          <name>Value</name>
          <direction>out</direction>
          <relatedStateVariable>SourceCount</relatedStateVariable>
        </argument>
      </argumentList>
    </action>
    <action>
      <name>SourceXml</name>
      <argumentList>
        <argument>
          <name>Value</name>
          <direction>out</direction>
          <relatedStateVariable>SourceXml</relatedStateVariable>
        </argument>
      </argumentList>
    </action>
    <action>
      <name>SourceIndex</name>
      <argumentList>
        <argument>
          <name>Value</name>
          <direction>out</direction>
          <relatedStateVariable>SourceIndex</relatedStateVariable>
        </argument>
      </argumentList>
    </action>
    <action>
      <name>SetSourceIndex</name>
      <argumentList>
        <argument>
          <name>Value</name>
          <direction>in</direction>
          <relatedStateVariable>SourceIndex</relatedStateVariable>
        </argument>
      </argumentList>
    </action>
    <action>
      <name>SetSourceIndexByName</name>
      <argumentList>
        <argument>
          <name>Value</name>
          <direction>in</direction>
          <relatedStateVariable>SourceName</relatedStateVariable>
        </argument>
      </argumentList>
    </action>
    <action>
      <name>Source</name>
      <argumentList>
        <argument>
          <name>Index</name>
          <direction>in</direction>
          <relatedStateVariable>SourceIndex</relatedStateVariable>
        </argument>
        <argument>
          <name>SystemName</name>
          <direction>out</direction>
          <relatedStateVariable>SourceName</relatedStateVariable>
        </argument>
        <argument>
          <name>Type</name>
          <direction>out</direction>
          <relatedStateVariable>SourceType</relatedStateVariable>
        </argument>
        <argument>
          <name>Name</name>
          <direction>out</direction>
          <relatedStateVariable>SourceName</relatedStateVariable>
        </argument>
        <argument>
          <name>Visible</name>
          <direction>out</direction>
          <relatedStateVariable>SourceVisible</relatedStateVariable>
        </argument>
      </argumentList>
    </action>
    <action>
      <name>Attributes</name>
      <argumentList>
        <argument>
          <name>Value</name>
          <direction>out</direction>
          <relatedStateVariable>Attributes</relatedStateVariable>
        </argument>
      </argumentList>
    </action>
    <action>
      <name>SourceXmlChangeCount</name>
      <argumentList>
        <argument>
          <name>Value</name>
          <direction>out</direction>
          <relatedStateVariable>SourceXmlChangeCount</relatedStateVariable>
        </argument>
      </argumentList>
    </action>
  </actionList>
  <serviceStateTable>
    <stateVariable sendEvents="yes">
      <name>ManufacturerName</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>ManufacturerInfo</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>ManufacturerUrl</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>ManufacturerImageUri</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>ModelName</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>ModelInfo</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>ModelUrl</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>ModelImageUri</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>ProductRoom</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>ProductName</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>ProductInfo</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>ProductUrl</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>ProductImageUri</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>Standby</name>
      <dataType>boolean</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>SourceCount</name>
      <dataType>ui4</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>SourceXml</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>SourceIndex</name>
      <dataType>ui4</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>Attributes</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="no">
      <name>SourceXmlChangeCount</name>
      <dataType>ui4</dataType>
    </stateVariable>
    <stateVariable sendEvents="no">
      <name>SourceType</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="no">
      <name>SourceName</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="no">
      <name>SourceVisible</name>
      <dataType>boolean</dataType>
    </stateVariable>
  </serviceStateTable>
</scpd>
)xml";

// The actionList is empty, so this service only publishes its state. MAC, Serial, Brightness and
// UpdateVersion are evented, while DeviceType and DeviceRole are not. All six are strings, so a
// brightness of "100" is published as text.
const char* const QuellonNetDeviceXML = R"xml(<?xml version="1.0" encoding="utf-8"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
  <specVersion>
    <major>1</major>
    <minor>0</minor>
  </specVersion>
  <actionList>
  </actionList>
  <serviceStateTable>
    <stateVariable sendEvents="no">
      <name>DeviceType</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="no">
      <name>DeviceRole</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>UpdateVersion</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>Brightness</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>MAC</name>
      <dataType>string</dataType>
    </stateVariable>
    <stateVariable sendEvents="yes">
      <name>Serial</name>
      <dataType>string</dataType>
    </stateVariable>
  </serviceStateTable>
</scpd>
)xml";
