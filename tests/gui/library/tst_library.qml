// The library page against a real HubBridge and the Hub stand-in, driven by
// clicks, keys and drops of files from outside: a new number and signing in again, a library with
// a quota, files dropped in and downloaded twice, what a read-only member
// and an admin may see, the page with no library at all, and a Hub that
// never answers.
// The cases run in name order and build on each other (one account).
import QtQuick
import QtQuick.Controls
import QtTest
import Kestro
import "../shared"

Item {
    id: root
    width: 1020
    height: 660

    LibraryPage {
        id: page
        anchors.fill: parent
    }

    SignalSpy {
        id: busySpy
        target: Hub
        signalName: "busyChanged"
    }
    SignalSpy {
        id: progressSpy
        target: Hub.transfers
        signalName: "progressChanged"
    }

    GuiTestCase {
        id: test
        name: "LibraryPage"
        when: windowShown

        property string password: "password-1"
        property string myNumber: ""

        function item(name, parentItem) {
            const found = findChild(parentItem === undefined ? root : parentItem, name)
            verify(found !== null, "no item " + name)
            return found
        }

        // The visible delegate of a list whose object name is `prefix` + key.
        function row(listName, key) {
            const view = item(listName)
            for (let i = 0; i < view.contentItem.children.length; ++i) {
                const r = view.contentItem.children[i]
                if (r.objectName === key && r.visible)
                    return r
            }
            return null
        }

        function waitIdle() {
            tryVerify(() => !Hub.busy, 15000, "the library client stays busy")
        }

        // Waits for a sign-in to finish and, if it never does, says what the
        // client saw: its status, its last error and the dialog's own text.
        function waitSignedIn(dialog) {
            const done = () => Hub.signedIn && !dialog.visible
            for (let waited = 0; waited < 15000 && !done(); waited += 50)
                wait(50)
            verify(done(), "not signed in: status \"" + Hub.status + "\", last error \"" + Hub.lastError
                   + "\", dialog \"" + item("accountError").text + "\", busy " + Hub.busy)
        }

        function signOutIfNeeded() {
            if (!Hub.signedIn)
                return
            const button = item("accountButton")
            compare(button.text, "登出")
            click(button)
            tryVerify(() => !Hub.signedIn)
        }

        // Signs in through the account dialog with number and password.
        function signInByDialog(number) {
            signOutIfNeeded()
            click(item("accountButton"))
            const dialog = item("accountDialog")
            tryVerify(() => dialog.opened)
            compare(dialog.mode, 0)
            typeText(item("numberField"), number)
            typeText(item("passwordField"), password)
            keyClick(Qt.Key_Return)
            waitSignedIn(dialog)
            waitIdle()
        }

        function cleanup() {
            page.closeDialogs()
        }

        // Nothing selected and no library map: the quota reads 0 and the
        // bar is full with "不限", without a single error.
        function test_a_noLibrary() {
            signOutIfNeeded()
            compare(Hub.currentLibId, "")
            compare(page.quotaBytes, 0)
            compare(page.usedBytes, 0)
            compare(page.usedRatio, 0)
            compare(page.usageText, "0 B / 不限")
            const track = item("quotaTrack")
            compare(item("quotaFill").width, track.width)
            verify(item("signedOutState").visible)
            compare(item("serverUrlText").text, Fixture.hubUrl)
            compare(item("accountNumber").text, "未登录")
        }

        // A new number: the receipt stays until "我已记下"; then signing in
        // with seven digits is refused on the spot and the number works.
        function test_b_registerThenSignIn() {
            signOutIfNeeded()
            click(item("signInButton"))
            const dialog = item("accountDialog")
            tryVerify(() => dialog.opened)
            verify(item("numberField").activeFocus)
            click(item("modeRegister"))
            compare(dialog.mode, 1)
            tryVerify(() => item("passwordField").activeFocus)
            compare(item("passwordField").placeholderText, "设置密码（至少 8 位）")

            busySpy.clear()
            typeText(item("passwordField"), "1234567")
            click(item("accountSubmit"))
            compare(item("accountError").text, "密码至少 8 位")
            compare(busySpy.count, 0)

            typeText(item("passwordField"), password)
            keyClick(Qt.Key_Return)
            tryVerify(() => Hub.signedIn, 15000)
            myNumber = Hub.kestroNumber
            verify(/^[0-9]{8}$/.test(myNumber))
            verify(dialog.visible)
            tryVerify(() => item("receiptBox").visible)
            compare(item("issuedNumberText").text, myNumber)
            compare(item("accountDismiss").text, "我已记下")
            verify(!item("accountSubmit").visible)
            compare(item("accountError").text, "")
            click(item("accountDismiss"))
            tryVerify(() => !dialog.visible)
            waitIdle()
            compare(item("accountNumber").text, myNumber)
            verify(item("noLibrariesText").visible)
            compare(item("newLibraryButton").variant, "primary")

            click(item("accountButton"))  // 登出
            tryVerify(() => !Hub.signedIn)
            click(item("accountButton"))  // 登录
            tryVerify(() => dialog.opened)
            compare(dialog.mode, 0)
            verify(!item("receiptBox").visible)
            tryVerify(() => item("numberField").activeFocus)
            busySpy.clear()
            typeText(item("numberField"), myNumber.slice(0, 7))
            typeText(item("passwordField"), password)
            click(item("accountSubmit"))
            compare(item("accountError").text, "岚石号是 8 位数字")
            compare(busySpy.count, 0)
            verify(!Hub.signedIn)

            typeText(item("numberField"), myNumber)
            click(item("accountSubmit"))
            waitSignedIn(dialog)
            compare(Hub.kestroNumber, myNumber)
        }

        // A quota of "1.5" GB is 1536 MB on the Hub, and the bar says so.
        function test_c_createLibraryWithQuota() {
            verify(Hub.signedIn)
            click(item("newLibraryButton"))
            const dialog = item("createLibraryDialog")
            tryVerify(() => dialog.opened)
            verify(!item("libraryCreateConfirm").enabled)
            typeText(item("libraryNameField"), "Bids 2026")
            typeText(item("libraryQuotaField"), "1.5")
            click(item("libraryCreateConfirm"))
            tryVerify(() => !dialog.visible, 15000)
            tryVerify(() => page.libName === "Bids 2026", 15000)
            waitIdle()
            const token = Fixture.login(myNumber, password)
            compare(Fixture.quotaMB(token, Hub.currentLibId), 1536)
            compare(item("quotaText").text, "0 B / 1.50 GB")
            compare(item("roleChip").children[0].text, "管理员")
            verify(item("libraryIdText").visible)
            compare(item("newLibraryButton").variant, "ghost")
            verify(item("uploadButton").enabled)
            compare(item("filesEmptyText").text, "库还是空的。拖文件进来，或点右上角「上传文件」。")
            verify(item("filesEmptyText").visible)

            // The picker opens from the header and closes with the page's dialogs.
            click(item("uploadButton"))
            page.closeDialogs()
        }

        // Two files dropped on the files tab land in the library; the large
        // one shows its progress on the page; downloading it twice gives two
        // files with the same bytes and the first is never overwritten.
        function test_d_dropUploadAndDownload() {
            verify(Hub.currentLibId !== "")
            click(item("tab0"))
            const src = Fixture.makeDir()
            verify(Fixture.writePattern(src + "/notes.txt", 1000, 1))
            verify(Fixture.writePattern(src + "/big.bin", 6 * 1024 * 1024, 2))
            progressSpy.clear()
            verify(Fixture.dropFiles(item("filesTab"), [src + "/notes.txt", src + "/big.bin"]))
            tryVerify(() => Hub.files.length === 2 && !Hub.busy, 30000)
            verify(progressSpy.count > 0)
            verify(!item("transferBar").visible)
            verify(!item("filesEmptyText").visible)

            let big = null
            tryVerify(() => (big = row("fileList", "fileRow:big.bin")) !== null)
            verify(item("deleteButton", big).visible)
            click(item("downloadButton", big))
            tryVerify(() => Hub.lastSavedPath !== "" && !Hub.busy, 30000)
            const first = Hub.lastSavedPath
            compare(first, Fixture.downloadDir() + "/big.bin")
            verify(Fixture.sameFile(src + "/big.bin", first))

            click(item("downloadButton", big))
            tryVerify(() => Hub.lastSavedPath !== first && !Hub.busy, 30000)
            compare(Hub.lastSavedPath, Fixture.downloadDir() + "/big (1).bin")
            verify(Fixture.sameFile(src + "/big.bin", Hub.lastSavedPath))
            verify(Fixture.sameFile(src + "/big.bin", first))
            compare(Fixture.entries(Fixture.downloadDir()), ["big (1).bin", "big.bin"])
        }

        // An admin adds a read-only member through the dialog and never sees
        // "移出" on the own row; the member sees no "删除", a disabled
        // "上传文件", the read-only empty text and no audit.
        function test_e_rolesDecideWhatShows() {
            const reader = Fixture.registerAccount(password)
            click(item("tab1"))
            click(item("addMemberButton"))
            const dialog = item("addMemberDialog")
            tryVerify(() => dialog.opened)
            typeText(item("memberNumberField"), reader.number)
            const roles = item("memberRoleBox")
            compare(roles.currentText, "可写")
            click(roles)
            tryVerify(() => roles.popup.opened)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Return)
            compare(roles.currentText, "只读")
            click(item("memberConfirm"))
            tryVerify(() => !dialog.visible)
            let readerRow = null
            tryVerify(() => (readerRow = row("memberList", "memberRow:" + reader.number)) !== null, 15000)
            verify(item("removeButton", readerRow).visible)
            const ownRow = row("memberList", "memberRow:" + myNumber)
            verify(ownRow !== null)
            verify(!item("removeButton", ownRow).visible)
            click(item("tab2"))
            tryVerify(() => Hub.auditLog.length > 0, 15000)
            verify(!item("auditEmptyText").visible)

            // A second, empty library where the reader may only read.
            const token = Fixture.login(myNumber, password)
            const emptyLib = Fixture.createLibrary(token, "Empty shelf", 0)
            verify(Fixture.setMember(token, emptyLib, reader.number, "read"))

            signInByDialog(reader.number)
            tryVerify(() => Hub.libraries.length === 2, 15000)
            let full = null
            tryVerify(() => (full = row("libraryList", "libraryRow:Bids 2026")) !== null)
            click(full)
            tryVerify(() => page.libName === "Bids 2026" && Hub.files.length === 2, 15000)
            waitIdle()
            compare(Hub.myRole, "read")
            compare(item("roleChip").children[0].text, "只读")
            click(item("tab0"))
            let anyFile = null
            tryVerify(() => (anyFile = row("fileList", "fileRow:notes.txt")) !== null)
            verify(!item("deleteButton", anyFile).visible)
            verify(item("downloadButton", anyFile).visible)
            verify(!item("uploadButton").enabled)
            click(item("tab2"))
            compare(item("auditEmptyText").text, "仅管理员可查看审计")
            verify(item("auditEmptyText").visible)
            click(item("tab1"))
            verify(!item("addMemberButton").visible)

            click(row("libraryList", "libraryRow:Empty shelf"))
            tryVerify(() => page.libName === "Empty shelf", 15000)
            waitIdle()
            click(item("tab0"))
            // The new library's file list may still be on its way after the
            // name changed: wait for it as a person would.
            tryVerify(() => Hub.files.length === 0 && item("filesEmptyText").visible, 15000)
            compare(item("filesEmptyText").text, "库还是空的。你在本库是只读角色，等管理员上传。")
            // A drop by a read-only member uploads nothing.
            const src = Fixture.makeDir()
            verify(Fixture.writePattern(src + "/nope.txt", 10, 3))
            verify(!Fixture.dropFiles(item("filesTab"), [src + "/nope.txt"]))
            wait(300)
            compare(Hub.files.length, 0)
            verify(!Hub.busy)
        }

        // The texts painted under `from`, visible or not.
        function paintedTexts(from) {
            let found = []
            if (from.text !== undefined && typeof from.text === "string" && from.textFormat !== undefined)
                found.push(from)
            for (let i = 0; i < from.children.length; ++i)
                found = found.concat(paintedTexts(from.children[i]))
            if (from.contentItem && from.contentItem !== from && from.contentItem.parent !== from)
                found = found.concat(paintedTexts(from.contentItem))
            return found
        }

        // Names from the Hub show as the characters they are: markup is
        // painted as typed, and a bidirectional override cannot turn
        // "合同txt.exe" into a name that reads "合同exe.txt" on screen.
        function test_ez_hubNamesShowAsTyped() {
            const token = Fixture.login(myNumber, password)
            const libId = Fixture.createLibrary(token, "<b>标书</b>\u202Eexe.pdf", 0)
            verify(libId !== "")
            verify(Fixture.uploadText(token, libId, "合同\u2067\u202Etxt.exe", "条款") !== "")
            const libShown = "<b>标书</b>exe.pdf"
            const fileShown = "合同txt.exe"

            signInByDialog(myNumber)
            let libRow = null
            tryVerify(() => (libRow = row("libraryList", "libraryRow:" + libShown)) !== null, 15000,
                      "the library is listed under its name without the override")
            click(libRow)
            tryVerify(() => page.libName === libShown && Hub.files.length === 1, 15000)
            waitIdle()
            click(item("tab0"))
            let fileRow = null
            tryVerify(() => (fileRow = row("fileList", "fileRow:" + fileShown)) !== null, 15000)
            click(item("tab2"))
            tryVerify(() => Hub.auditLog.length > 0, 15000)

            const texts = paintedTexts(root)
            for (const t of texts) {
                verify(!/[\u202A-\u202E\u2066-\u2069]/.test(t.text), "a bidi control is painted: " + t.text)
                if (t.text.indexOf("标书") >= 0 || t.text.indexOf("合同") >= 0)
                    compare(t.textFormat, Text.PlainText, t.text)
            }
            const shown = texts.map(t => t.text)
            verify(shown.indexOf(libShown) >= 0, "library name in the list and title")
            verify(shown.indexOf(fileShown) >= 0, "file name in the files tab")
            verify(shown.filter(s => s === fileShown).length >= 2, "the file name in its row and in the audit log")
        }

        // A Hub that takes the connection and never answers: the dialog
        // shows the client's failure text once the time limit is over, and
        // the user may try again.
        function test_f_silentHubDoesNotHang() {
            signOutIfNeeded()
            Fixture.setRequestTimeout(800)
            Hub.serverUrl = Fixture.silentServer()
            compare(item("serverUrlText").text, Fixture.silentServer())
            click(item("signInButton"))
            const dialog = item("accountDialog")
            tryVerify(() => dialog.opened)
            typeText(item("numberField"), "23456789")
            typeText(item("passwordField"), password)
            click(item("accountSubmit"))
            verify(!item("accountSubmit").enabled)
            tryCompare(item("accountError"), "text",
                       "登录：连接不上服务端 " + Fixture.silentServer() + "（1 秒内没有应答）", 5000)
            verify(item("accountSubmit").enabled)
            verify(!Hub.busy)
            verify(!Hub.signedIn)
            Fixture.setRequestTimeout(30000)
            Hub.serverUrl = Fixture.hubUrl
        }
    }
}
