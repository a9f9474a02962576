// control_sign.js: what a bank page does with the browser control, run by Windows Script
// Host instead of a browser: it counts the keys, opens the first, logs in with the user
// PIN, signs a text, reads the certificate and closes the key. GetSign signs the text's
// bytes themselves (no hash) in a PKCS#1 type-1 block, so the signature is checked by
// recovering the text with the certificate's public key
// (openssl pkeyutl -verifyrecover -certin -inkey CERT.pem -in SIGNATURE.bin).
//
//   cscript //nologo control_sign.js PIN TEXT
// Prints "signature BASE64" and "certificate BASE64" (DER); exit status 0 signed,
// 1 a step failed (its return code and the control's text printed), 2 bad usage.
var args = WScript.Arguments;
if (args.length != 2) {
    WScript.Echo("usage: cscript //nologo control_sign.js PIN TEXT");
    WScript.Quit(2);
}
var control = new ActiveXObject("KDMUSER.ZEUKCtrl");

function fail(step, code) {
    WScript.Echo("error: " + step + " failed: " + code + " (" + control.GetLastErrorString() + ")");
    WScript.Quit(1);
}

function check(step, code) {
    if (code != 0)
        fail(step, code);
    WScript.Echo(step + ": ok");
}

var count = control.GetTokenCount();
if (count < 1)
    fail("GetTokenCount (no key found)", count);
WScript.Echo("GetTokenCount: " + count);
check("OpenToken", control.OpenToken());
check("LoginToken", control.LoginToken(args(0)));
var signature = control.GetSign(args(1));
if (signature == "")
    fail("GetSign", control.GetTryTimes());
var certificate = control.GetCertData();
if (certificate == "")
    fail("GetCertData", "");
check("CloseToken", control.CloseToken());
WScript.Echo("signature " + signature);
WScript.Echo("certificate " + certificate);
