import QtQuick

// The theme's colours and the interface language's labels of the message rows. The list holds
// one for all its rows, so that a row binds a single property for all of them; the values here
// are the dark theme's and the English labels.
QtObject {
    property color incomingColor: "#182438"
    property color outgoingColor: "#244A73"
    property color lineColor: "#25334A"
    property color raisedColor: "#18253A"
    property color primaryColor: "#F4F7FB"
    property color secondaryColor: "#A9B7CB"
    property color outgoingMetadataColor: "#BED4E8"
    property color accentForegroundColor: "#0A1020"
    property color accentColor: "#4DA3FF"
    property color successColor: "#76C7A2"
    property color errorColor: "#FF6B78"
    property color mediaOutlineColor: "#1AFFFFFF"

    property string playLabel: "Play"
    property string pauseLabel: "Pause"
    property string seekLabel: "Playback position"
    property string speedLabel: "Playback speed"
    property string editedLabel: "edited"
    property string incomingCallLabel: "Incoming audio call"
    property string outgoingCallLabel: "Outgoing audio call"
    property string answerLabel: "Answer"
    property string waitingLabel: "Waiting for answer"
    property string acceptedLabel: "Call accepted"
    property string declinedLabel: "Call declined"
    property string endedLabel: "Call ended"
    property string callEventLabel: "Call event"
    property string moreLabel: "Message actions"
    property string attachmentActionLabel: "Save file"
    property string voiceMessageLabel: "Voice message"
    property string failedLabel: "Not sent"
}
