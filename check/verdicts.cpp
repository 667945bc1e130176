// Every text the check prints, in one table, and the line it makes of one:
// "stage: mark: text. Что делать: advice".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/outputs/gpio_outputs.h"
#include "check/check.h"

// Turns a verdict id and its fields into one printed line, and remembers the exit status of the
// first failure. The stages call say, which takes the row from VERDICTS, fills its placeholders
// and prints it; main later reads the status through first_failure and names its stage with
// stage_of_status. The table is indexed directly by id, so its order is checked at compile time.
// The interrupt flag also lives here: it is a volatile sig_atomic_t because a signal handler
// writes it while the stages and pause_ms poll it.
volatile sig_atomic_t check_interrupted = 0;

namespace {

// Shared by the verdict on a port that may not be opened and by the summary when no port is
// offered for that reason, so a change shows in both. $USER is printed as it stands, for the
// user's shell to expand. The new login is needed because running sessions keep their old groups.
constexpr char DIALOUT[] =
    "добавьте пользователя в группу dialout (sudo usermod -aG dialout $USER), затем выйдите из системы и "
    "войдите снова";
// Advice for a path that exists but is the wrong kind of device: a special node, or the terminal
// the check was started from.
constexpr char PORT_NAME[] =
    "укажите порт адаптера 1-Wire, например ttyAMA0 или ttyUSB0 (vorlix-check без аргументов покажет порты)";
// Used by both the search and the sensor verdicts, so the wording has to suit a search that broke
// off as well as a CRC error in a single read.
constexpr char NOISE[] =
    "помехи, длинная «звезда» или слабая подтяжка: укоротите отводы, подтяжка 4,7 кОм (на длинной линии "
    "2,2 кОм) к 3,3 В рядом с адаптером";

// Zero stands for "nothing has failed", so a row marked FAILURE must carry a status other than 0,
// or say would not record it.
int first_failed_status = 0;

// The switch has no default, which lets the compiler warn when a Mark is added without a name. The
// return after it covers a value outside the enumeration.
const char *mark_name(Mark mark)
{
    switch (mark) {
    case Mark::OK: return "ок";
    case Mark::INFO: return "сведения";
    case Mark::WARNING: return "внимание";
    case Mark::UNKNOWN: return "неизвестно";
    case Mark::FAILURE: return "ошибка";
    case Mark::NONE: return "";
    }
    return "";
}

// A field as it may stand in a line: control characters (C0, DEL, C1)
// and the backslash escaped, so that a name cannot break the line, begin a
// line of its own or drive the terminal.
std::string printable(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(field[i]);
        char escaped[8];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else if (c == 0xc2 && i + 1 < field.size() && static_cast<unsigned char>(field[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(field[i + 1]) <= 0x9f) {
            // U+0080..U+009F in UTF-8: CSI (U+009B) starts a sequence as ESC [ does.
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(field[++i]));
            out += escaped;
        } else {
            out += field[i];
        }
    }
    return out;
}

// {1}..{9} replaced by the fields.
std::string filled(const char *text, const std::vector<std::string> &fields)
{
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (p[0] == '{' && p[1] >= '1' && p[1] <= '9' && p[2] == '}') {
            const size_t index = static_cast<size_t>(p[1] - '1');
            if (index < fields.size())
                out += printable(fields[index]);
            p += 2;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

constexpr Verdict VERDICTS[VERDICT_COUNT] = {
    // Stage 1: the port.
    {V_PORT_LINK, Stage::PORT, Mark::OK, 0, "{1} — ссылка на {2}", ""},
    {V_PORT_MISSING, Stage::PORT, Mark::FAILURE, EXIT_PORT, "{1}: нет такого устройства",
     "проверьте имя (vorlix-check без аргументов покажет порты); UART Raspberry Pi включается строкой "
     "enable_uart=1 в config.txt, USB-адаптер виден в dmesg"},
    {V_PORT_NO_PERMISSION, Stage::PORT, Mark::FAILURE, EXIT_PORT, "{1}: нет прав на чтение и запись", DIALOUT},
    {V_PORT_OPEN_FAILED, Stage::PORT, Mark::FAILURE, EXIT_PORT, "{1} не открывается: {2}", ""},
    {V_PORT_NOT_SERIAL, Stage::PORT, Mark::FAILURE, EXIT_PORT, "{1} — не последовательный порт: {2}",
     "укажите устройство /dev/tty*"},
    {V_PORT_SPECIAL_NODE, Stage::PORT, Mark::FAILURE, EXIT_PORT,
     "{1} — {2}, а не последовательный порт; шина не проверялась", PORT_NAME},
    {V_PORT_NO_PERMISSION_MEMBER, Stage::PORT, Mark::FAILURE, EXIT_PORT,
     "{1}: нет прав на чтение и запись, хотя пользователь в группе dialout (владелец {2}, группа {3}, права {4})",
     "права порта задаёт правило udev: группе dialout нужны чтение и запись (GROUP=\"dialout\", MODE=\"0660\")"},
    {V_PORT_OPENS, Stage::PORT, Mark::OK, 0, "{1} открывается", ""},
    {V_PORT_OWN_TERMINAL, Stage::PORT, Mark::FAILURE, EXIT_PORT,
     "{1} — терминал, из которого запущена проверка, а не порт шины; шина не проверялась", PORT_NAME},
    {V_PORT_SESSION_TERMINAL, Stage::PORT, Mark::FAILURE, EXIT_PORT,
     "{1} — управляющий терминал сеанса {2}, а не порт шины; шина не проверялась", PORT_NAME},
    {V_PORT_KERNEL_CONSOLE, Stage::PORT, Mark::FAILURE, EXIT_PORT,
     "на {1} консоль ядра ({2}); шина не проверялась",
     "уберите {3} из cmdline.txt (raspi-config: Interface Options, Serial Port: вход по порту — нет, порт — "
     "да) и перезагрузите"},
    {V_PORT_GETTY_UNIT, Stage::PORT, Mark::FAILURE, EXIT_PORT,
     "на {1} работает вход в систему ({2}); шина не проверялась", "sudo systemctl disable --now {2}"},
    {V_PORT_HELD_BY_GETTY, Stage::PORT, Mark::FAILURE, EXIT_PORT,
     "{1} держит программа входа в систему {2}; шина не проверялась",
     "отключите вход по порту: raspi-config, Interface Options, Serial Port, или sudo systemctl disable --now "
     "serial-getty@{3}.service"},
    {V_PORT_HELD_BY_VORLIX, Stage::PORT, Mark::FAILURE, EXIT_PORT,
     "{1} открыт окном Vorlix ({2}): два ведущих на одной шине портят слоты друг друга; шина не проверялась",
     "закройте окно Vorlix и запустите проверку снова"},
    {V_PORT_HELD_BY_CHECK, Stage::PORT, Mark::FAILURE, EXIT_PORT,
     "{1} открыт другой проверкой ({2}): два ведущих на одной шине портят слоты друг друга; шина не проверялась",
     "дождитесь конца той проверки и запустите эту снова"},
    {V_PORT_LOCKED, Stage::PORT, Mark::FAILURE, EXIT_PORT,
     "{1} заперт программой {2} (flock): два ведущих на одной шине портят слоты друг друга; шина не проверялась",
     "закройте эту программу и запустите проверку снова"},
    {V_PORT_HELD_BY_OTHER, Stage::PORT, Mark::WARNING, 0, "{1} открыт также: {2}",
     "если эта программа читает порт, она забирает эхо: закройте её"},
    {V_PORT_FREE, Stage::PORT, Mark::OK, 0, "{1} не занят: ни консоль, ни вход в систему, ни другая программа",
     ""},
    {V_PORT_HOLDERS_UNKNOWN, Stage::PORT, Mark::UNKNOWN, 0,
     "занят ли {1}, не видно: дескрипторы {2} процессов других пользователей закрыты (так не виден и getty "
     "от root)",
     "sudo vorlix-check {3} покажет всех"},
    {V_PORT_FULL_UART, Stage::PORT, Mark::OK, 0, "{1} — полный UART Raspberry Pi (PL011)", ""},
    {V_PORT_MINI_UART, Stage::PORT, Mark::WARNING, 0,
     "{1} — мини-UART Raspberry Pi: его скорость следует частоте ядра",
     "в config.txt enable_uart=1 и core_freq=250, или возьмите полный UART: dtoverlay=disable-bt"},
    {V_PORT_BLUETOOTH, Stage::PORT, Mark::FAILURE, EXIT_PORT,
     "{1} подключён к Bluetooth ({2} → {1}), а не к GPIO 14 и 15",
     "dtoverlay=disable-bt в config.txt, sudo systemctl disable hciuart, перезагрузка; или возьмите "
     "мини-UART ttyS0"},
    {V_PORT_PI5_DEBUG, Stage::PORT, Mark::FAILURE, EXIT_PORT,
     "{1} — отладочный разъём Raspberry Pi 5 (UART10), а не GPIO 14 и 15",
     "dtparam=uart0=on в config.txt, перезагрузка, порт ttyAMA0"},
    {V_PORT_OTHER_UART, Stage::PORT, Mark::INFO, 0, "{1} — дополнительный UART Raspberry Pi ({2})", ""},
    {V_PORT_USB_ADAPTER, Stage::PORT, Mark::INFO, 0, "{1}: USB-адаптер, драйвер {2}", ""},
    {V_PORT_FTDI_LATENCY, Stage::PORT, Mark::INFO, 0,
     "таймер задержки FTDI {1} мс; пока порт открыт Vorlix, должно быть 1 мс (флаг low_latency)", ""},
    {V_PORT_ALIAS, Stage::PORT, Mark::INFO, 0, "/dev/{1} → {2}: в окне этот порт называется {2}", ""},
    {V_PORT_BUS_OPEN_FAILED, Stage::PORT, Mark::FAILURE, EXIT_PORT, "{1} не открылся как шина: {2}", ""},
    {V_PORT_UNPLUGGED, Stage::PORT, Mark::FAILURE, EXIT_PORT,
     "{1} пропал во время проверки: адаптер отключён или сброшен", "подключите адаптер снова (dmesg покажет, "
     "что с ним стало) и запустите проверку снова"},
    {V_PORT_SETTINGS_NOT_RESTORED, Stage::PORT, Mark::WARNING, 0,
     "{1}: прежние настройки линии не вернулись ({2})",
     "программе, которая откроет порт следующей, придётся задать их самой (stty -F {1} -a покажет, какие они "
     "сейчас)"},

    // Stage 2: the line.
    {V_LINE_FTDI_FAST, Stage::LINE, Mark::OK, 0, "пока порт открыт, таймер задержки FTDI {1} мс", ""},
    {V_LINE_FTDI_SLOW, Stage::LINE, Mark::WARNING, 0,
     "пока порт открыт, таймер задержки FTDI всё ещё {1} мс: флаг low_latency не действует, каждый слот ждёт "
     "таймер",
     "правило udev: ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
     "ATTR{latency_timer}=\"1\""},
    {V_LINE_PRESENCE, Stage::LINE, Mark::OK, 0, "эхо сброса {1}: импульс присутствия есть ({2})", ""},
    {V_LINE_NO_ECHO, Stage::LINE, Mark::FAILURE, EXIT_NO_ECHO, "на сброс нет эха ({1})",
     "соедините TX и RX: RX с линией данных, TX с ней через диод (катодом к TX); проверьте адаптер. Так же "
     "выглядит линия, замкнутая на землю ещё до открытия порта"},
    {V_LINE_GARBLED, Stage::LINE, Mark::FAILURE, EXIT_NO_ECHO,
     "эхо сброса {1} — не сброс: скорость линии не та, или в порт пишет кто-то ещё",
     "мини-UART: core_freq=250 в config.txt; закройте программы, открывшие порт"},
    {V_LINE_HELD_LOW, Stage::LINE, Mark::FAILURE, EXIT_HELD_LOW,
     "эхо сброса 0x00 (break): линия данных прижата к земле ({1})",
     "ищите замыкание линии данных на GND; нет подтяжки 4,7 кОм к 3,3 В, или диод TX стоит наоборот "
     "(катодом к TX)"},
    {V_LINE_NO_PRESENCE, Stage::LINE, Mark::FAILURE, EXIT_NO_PRESENCE,
     "эхо сброса 0xF0 без изменений: импульса присутствия нет ({1})",
     "нет датчика, нет питания датчика, или линия данных не подключена"},
    {V_LINE_UNSTEADY, Stage::LINE, Mark::WARNING, 0, "эхо сброса меняется: {1}",
     "плохой контакт или помехи на линии"},
    {V_LINE_LATE_ECHO, Stage::LINE, Mark::FAILURE, EXIT_NO_ECHO,
     "эхо сброса приходит через {1} мс ({2}), а ведущий ждёт его не дольше 31 мс, слот — 35 мс: задерживает "
     "адаптер, а не проводка",
     "подключите адаптер напрямую, без хабов и сетевых портов; у FTDI таймер задержки 1 мс (правило udev "
     "ATTR{latency_timer}=\"1\"), или возьмите UART Raspberry Pi"},

    // Stage 3: the search.
    {V_SEARCH_SENSOR, Stage::SEARCH, Mark::OK, 0, "{1} — {2}", ""},
    {V_SEARCH_OTHER_DEVICE, Stage::SEARCH, Mark::INFO, 0, "{1} — {2}: окно показывает только DS18B20 и DS18S20",
     ""},
    {V_SEARCH_GHOST, Stage::SEARCH, Mark::FAILURE, EXIT_SEARCH, "{1} — призрак: {2}",
     "линия проседает во время поиска: нет или слабая подтяжка, помехи, длинная «звезда»"},
    {V_SEARCH_AGREE, Stage::SEARCH, Mark::OK, 0, "устройств: {1}, три поиска совпали", ""},
    {V_SEARCH_NOTHING, Stage::SEARCH, Mark::FAILURE, EXIT_SEARCH,
     "импульс присутствия был, но поиск не нашёл ни одного устройства ({1})", NOISE},
    {V_SEARCH_BROKE_OFF, Stage::SEARCH, Mark::FAILURE, EXIT_SEARCH, "поиск прерывался в {1} из 3 проходов: {2}",
     NOISE},
    {V_SEARCH_DISAGREE, Stage::SEARCH, Mark::FAILURE, EXIT_SEARCH, "три поиска не совпали: найдено {1}", NOISE},
    {V_SEARCH_NO_SENSORS, Stage::SEARCH, Mark::FAILURE, EXIT_SEARCH,
     "среди найденных нет ни DS18B20, ни DS18S20: таблица окна останется пустой", ""},
    {V_SEARCH_NO_OUTPUT, Stage::SEARCH, Mark::WARNING, 0,
     "датчиков {1}, а выходов восемь: строки с девятой остаются без выхода ({2})",
     "датчикам, которые должны переключать выход, место в первых восьми строках (порядок поиска)"},

    // Stage 4: the sensors.
    {V_SENSOR_POWER_VDD, Stage::SENSORS, Mark::OK, 0, "{1}: питание от вывода VDD", ""},
    {V_SENSOR_POWER_PARASITE, Stage::SENSORS, Mark::FAILURE, EXIT_SENSOR,
     "{1}: паразитное питание от линии данных: во время преобразования ему нужна сильная подтяжка, которой "
     "у UART-способа нет",
     "подайте 3,3 В на вывод VDD датчика"},
    {V_SENSOR_POWER_UNANSWERED, Stage::SENSORS, Mark::FAILURE, EXIT_SENSOR, "{1}: Read Power Supply не прошёл: {2}",
     NOISE},
    {V_SENSOR_CONVERSION_TIME, Stage::SENSORS, Mark::INFO, 0, "{1}: преобразование {2} мс", ""},
    {V_SENSOR_CONVERT_FAILED, Stage::SENSORS, Mark::FAILURE, EXIT_SENSOR, "Convert T всем датчикам не прошёл: {1}",
     NOISE},
    {V_SENSOR_READINGS, Stage::SENSORS, Mark::OK, 0, "{1}: {2} из {2} чтений без ошибок, {3}", ""},
    {V_SENSOR_READINGS_PARASITE, Stage::SENSORS, Mark::INFO, 0,
     "{1}: {2} из {2} чтений прошли, {3}, но на паразитном питании преобразование может сорваться в любой раз",
     ""},
    {V_SENSOR_READ_FAILED, Stage::SENSORS, Mark::FAILURE, EXIT_SENSOR, "{1}: не прочитан в {2} из {3} раз: {4}",
     NOISE},
    {V_SENSOR_CRC, Stage::SENSORS, Mark::FAILURE, EXIT_SENSOR, "{1}: ошибка CRC в {2} из {3} чтений", NOISE},
    {V_SENSOR_POWER_ON_VALUE, Stage::SENSORS, Mark::FAILURE, EXIT_SENSOR,
     "{1}: значение включения питания {2} в {3} из {4} чтений: преобразование не состоялось",
     "датчик теряет питание (контакт, длинный кабель) или ему не хватает тока"},
    {V_SENSOR_ZEROS, Stage::SENSORS, Mark::FAILURE, EXIT_SENSOR,
     "{1}: девять нулевых байт в {2} из {3} чтений: линия прижата во время чтения",
     "зависший датчик или замыкание, которое то есть, то нет"},
    {V_SENSOR_JUMP, Stage::SENSORS, Mark::FAILURE, EXIT_SENSOR, "{1}: показание скачет: {2} → {3} °C за одно чтение",
     "плохой контакт или помехи"},
    {V_SENSOR_FAMILY_LIKELY, Stage::SENSORS, Mark::INFO, 0, "{1}: вероятнее всего {2} (совпало: {3})", ""},
    {V_SENSOR_FAMILY_POSSIBLE, Stage::SENSORS, Mark::INFO, 0, "{1}: возможно, {2} (совпало: {3})", ""},
    {V_SENSOR_FAMILY_UNKNOWN, Stage::SENSORS, Mark::INFO, 0,
     "{1}: ROM и блокнот не похожи ни на одно известное семейство", ""},

    // Stage 5: the outputs.
    {V_OUTPUTS_DAEMON, Stage::OUTPUTS, Mark::OK, 0, "окно будет управлять выходами через демон pigpio (версия {1}) на {2}", ""},
    {V_OUTPUTS_DAEMON_EXPOSED, Stage::OUTPUTS, Mark::WARNING, 0,
     "демон pigpio слушает {1}, то есть всю сеть, без пароля: любой в этой сети может переключать "
     "выходы",
     "запускайте демон только для этого компьютера, с -l (sudo systemctl edit pigpiod: ExecStart=/usr/bin/pigpiod "
     "-l), или выключите Remote GPIO (sudo raspi-config, Interface Options)"},
    {V_OUTPUTS_CHIP, Stage::OUTPUTS, Mark::OK, 0,
     "окно будет управлять выходами через {1}: линии {2} свободны", ""},
    {V_OUTPUTS_LINE_HELD, Stage::OUTPUTS, Mark::FAILURE, EXIT_OUTPUTS,
     "линия {1} микросхемы {2} занята: её держит «{3}»", ADVICE_FREE_LINE},
    {V_OUTPUTS_LINE_HELD_UNNAMED, Stage::OUTPUTS, Mark::FAILURE, EXIT_OUTPUTS,
     "линия {1} микросхемы {2} занята драйвером ядра или программой без имени",
     "проверьте оверлеи в config.txt (SPI занимает GPIO 9, 10, 11: dtparam=spi=off)"},
    {V_OUTPUTS_NO_ACCESS, Stage::OUTPUTS, Mark::FAILURE, EXIT_OUTPUTS, "нет доступа к {1}: нет прав на чтение и запись",
     ADVICE_GPIO_GROUP},
    {V_OUTPUTS_CHIP_FAILED, Stage::OUTPUTS, Mark::FAILURE, EXIT_OUTPUTS, "микросхема {1}: {2}", ""},
    {V_OUTPUTS_NONE, Stage::OUTPUTS, Mark::FAILURE, EXIT_OUTPUTS,
     "нет ни демона pigpio на {1}, ни микросхемы GPIO Raspberry Pi: окно не запустится",
     "на Pi 1–4 с bookworm: sudo systemctl enable --now pigpiod; на Pi 5 и с trixie выходы идут через "
     "/dev/gpiochip*"},
    {V_OUTPUTS_BAD_ADDRESS, Stage::OUTPUTS, Mark::FAILURE, EXIT_OUTPUTS,
     "адрес демона pigpio PIGPIO_ADDR={1} не находится, а микросхемы GPIO Raspberry Pi нет: окно не запустится",
     ADVICE_PIGPIO_ADDR},
    {V_OUTPUTS_BAD_PORT, Stage::OUTPUTS, Mark::FAILURE, EXIT_OUTPUTS,
     "PIGPIO_PORT={1} — не номер порта, а микросхемы GPIO Raspberry Pi нет: окно не запустится",
     ADVICE_PIGPIO_PORT},

    // The summary.
    {V_SUMMARY_OK, Stage::SUMMARY, Mark::NONE, 0, "всё в порядке", ""},
    {V_SUMMARY_FAILED, Stage::SUMMARY, Mark::NONE, 0, "первая ошибка — этап «{1}», код выхода {2}", ""},
    {V_SUMMARY_PORTS, Stage::SUMMARY, Mark::NONE, 0, "окно предложит портов: {1}; проверка шины: vorlix-check ПОРТ",
     ""},
    {V_SUMMARY_NO_PORTS, Stage::SUMMARY, Mark::NONE, 0, "окно не предложит ни одного порта",
     "подключите USB-адаптер (он виден в dmesg) или включите UART Raspberry Pi строкой enable_uart=1 в "
     "config.txt"},
    {V_SUMMARY_NO_PORTS_ACCESS, Stage::SUMMARY, Mark::NONE, 0,
     "окно не предложит ни одного порта: {1} есть, но прав на чтение и запись нет", DIALOUT},
    {V_SUMMARY_INTERRUPTED, Stage::SUMMARY, Mark::NONE, 0, "проверка прервана", ""},
};

namespace {

// The table is indexed by its ids.
constexpr bool verdicts_in_order()
{
    // A row left out is caught as well: the array has VERDICT_COUNT elements, so the last one
    // would be filled with zeros, and its id 0 would not match its index.
    for (int i = 0; i < VERDICT_COUNT; ++i)
        if (VERDICTS[i].id != i)
            return false;
    return true;
}
// say does no search, so two swapped rows would print each other's text, mark and status; here
// they stop the build.
static_assert(verdicts_in_order(), "every verdict once, in the order of VerdictId");

}  // namespace

// Fills {2} of the two verdicts that name a family. say_family does not ask for UNKNOWN, which has
// a verdict of its own, so the empty string does not reach a printed line.
std::string clone_family_text(CloneFamily family)
{
    switch (family) {
    case CloneFamily::A: return "оригинальный DS18B20 (семейство A)";
    case CloneFamily::B: return "клон семейства B";
    case CloneFamily::C: return "клон семейства C: его EEPROM выдерживает около восьми записей";
    case CloneFamily::D1: return "клон семейства D1: без паразитного питания, шумный";
    case CloneFamily::D2: return "клон семейства D2: без EEPROM, после короткой потери питания помнит последнее значение";
    case CloneFamily::UNKNOWN: return "";
    }
    return "";
}

// Used both for the start of each line and for the stage named in the summary, so the user can
// find the failed stage by the same word.
std::string stage_name(Stage stage)
{
    switch (stage) {
    case Stage::PORT: return "порт";
    case Stage::LINE: return "линия";
    case Stage::SEARCH: return "поиск";
    case Stage::SENSORS: return "датчики";
    case Stage::OUTPUTS: return "выходы";
    case Stage::SUMMARY: return "итог";
    }
    return "";
}

// The way back from an exit status to its stage, for the closing line only. A new failure status
// needs a case here, or the summary would show an empty stage name.
std::string stage_of_status(int status)
{
    switch (status) {
    case EXIT_PORT: return stage_name(Stage::PORT);
    // The line stage has three statuses, so that a script can tell a missing echo, a line held low
    // and a missing presence pulse apart; the summary names one stage for all of them.
    case EXIT_NO_ECHO:
    case EXIT_HELD_LOW:
    case EXIT_NO_PRESENCE: return stage_name(Stage::LINE);
    case EXIT_SEARCH: return stage_name(Stage::SEARCH);
    case EXIT_SENSOR: return stage_name(Stage::SENSORS);
    case EXIT_OUTPUTS: return stage_name(Stage::OUTPUTS);
    // This covers 0 too, though main asks only after a failure.
    default: return "";
    }
}

void say(VerdictId id, const std::vector<std::string> &fields)
{
    // The id is used as an index without a range check, so VERDICT_COUNT itself must not be
    // passed.
    const Verdict &verdict = VERDICTS[id];
    std::string line = stage_name(verdict.stage) + ": ";
    // Summary lines have no mark and go straight from the stage to the text.
    if (verdict.mark != Mark::NONE)
        line += std::string(mark_name(verdict.mark)) + ": ";
    // For V_SENSOR_CRC with the fields id, "2" and "10", the text reports CRC errors in 2 of 10
    // reads of that sensor.
    line += filled(verdict.text, fields);
    // The advice gets the same fields as the text, so a login unit named in the finding can
    // reappear in the command that disables it.
    if (*verdict.advice)
        line += ". Что делать: " + filled(verdict.advice, fields);
    line += '\n';
    // fputs prints the line as it is; as a printf format, a percent sign in a field would be taken
    // for a conversion.
    std::fputs(line.c_str(), stdout);
    // Into a pipe or file stdout is buffered in blocks; flushing shows each finding as it is made,
    // even while a later stage is still waiting.
    std::fflush(stdout);
    // Later failures are printed but leave the status alone: a sensor failure followed by one of
    // the outputs still exits with EXIT_SENSOR. Warnings and unknowns do not touch it.
    if (verdict.mark == Mark::FAILURE && first_failed_status == 0)
        first_failed_status = verdict.status;
}

// Complete only once the stages have run; 0 means that no verdict so far was a failure. When ports
// are merely listed, main returns the status of list_ports instead.
int first_failure()
{
    return first_failed_status;
}

// May return early after a signal, so a caller has to test check_interrupted before it relies on
// the full time having passed.
void pause_ms(int ms)
{
    // sleep_for may carry on sleeping after a signal handler returns, so the length of one step
    // bounds how late the flag is noticed.
    constexpr int STEP_MS = 10;
    // The last step is cut to what is left: 25 ms becomes 10, 10 and 5. Zero or a negative time
    // returns at once. Only the requested time is counted, so without a signal the pause is never
    // shorter than asked.
    for (int slept = 0; slept < ms && !check_interrupted; slept += STEP_MS)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(STEP_MS, ms - slept)));
}
