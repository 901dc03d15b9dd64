// The conversation page: friends on the left, the open conversation on the
// right, and the dialogs for adding friends, requests and profiles.
import QtQuick
import QtQuick.Controls

Item {
    id: page
    objectName: "chatPage"

    // The friend whose conversation is open, following both the friend list
    // and the bridge's choice of conversation.
    readonly property var currentPeer: {
        const id = Kestro.activePeer
        if (!id)
            return null
        const friends = Kestro.friends || []
        for (let i = 0; i < friends.length; ++i) {
            if (friends[i].device_id === id)
                return friends[i]
        }
        return null
    }

    function openAddFriend() { addFriend.open() }
    function openMyProfile() { myProfile.open() }
    function pickFilesForActive() { chatView.pickFiles() }
    // A dialog of this page that explains refusals in its own error line.
    readonly property bool dialogShowsErrors: addFriend.opened || myProfile.opened
    // Closes the friend-request dialog when it shows this device's request
    // (the engine gave the request up); true when it did. The window says why.
    function closeFriendRequest(deviceId) {
        if (!friendRequest.visible || friendRequest.requestId !== deviceId)
            return false
        friendRequest.close()
        return true
    }
    function closeDialogs() {
        addFriend.close()
        friendRequest.close()
        peerInfo.close()
        myProfile.close()
    }

    NoticeBanner {
        id: banner
        objectName: "noticeBanner"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: Theme.spacingSm
    }

    Item {
        id: panes
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.top: parent.top
        anchors.topMargin: banner.visible ? banner.height + Theme.spacingSm : 0

        Rectangle {
            id: leftPane
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: 236
            color: Theme.surface

            SessionList {
                id: sessions
                objectName: "sessionList"
                anchors.fill: parent
                activePeer: Kestro.activePeer
                onAddFriendRequested: page.openAddFriend()
                onMyProfileRequested: page.openMyProfile()
                onSessionActivated: (deviceId) => Kestro.openChat(deviceId)
            }
        }

        Rectangle {
            id: divider
            anchors.left: leftPane.right
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: 1
            color: Theme.border
        }

        ChatView {
            id: chatView
            objectName: "chatView"
            anchors.left: divider.right
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            visible: page.currentPeer !== null
            peer: page.currentPeer
            onProfileRequested: (deviceId) => peerInfo.openFor(deviceId)
            onRemoveRequested: {
                if (page.currentPeer && Kestro.removeFriend(String(page.currentPeer.device_id)))
                    peerInfo.close()
            }
        }

        Column {
            objectName: "noConversation"
            visible: page.currentPeer === null
            anchors.left: divider.right
            anchors.right: parent.right
            anchors.leftMargin: Theme.spacingXl
            anchors.rightMargin: Theme.spacingXl
            anchors.verticalCenter: parent.verticalCenter
            spacing: Theme.spacingMd

            readonly property bool noFriends: (Kestro.friends || []).length === 0

            Text {
                objectName: "noConversationText"
                textFormat: Text.PlainText
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: parent.noFriends ? "还没有联系人。\n在局域网里添加一台设备，之后就能像聊天一样收发文件。"
                                       : "选择左侧的联系人开始会话"
                color: Theme.textMuted
                font.pixelSize: Theme.fontSm
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            AppButton {
                objectName: "noConversationAdd"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: parent.noFriends
                text: "添加好友"
                onClicked: page.openAddFriend()
            }
        }
    }

    // The dialog starts the pairing itself, so that a refused address is
    // explained where it was typed.
    AddFriendDialog {
        id: addFriend
    }

    FriendRequestDialog {
        id: friendRequest
    }

    PeerInfoDialog {
        id: peerInfo
        onRemoveRequested: (deviceId) => {
            if (Kestro.removeFriend(deviceId))
                peerInfo.close()
        }
    }

    MyProfileDialog {
        id: myProfile
    }

    Connections {
        target: Kestro
        function onFriendRequestReceived(request) { friendRequest.openFor(request) }
    }
}
